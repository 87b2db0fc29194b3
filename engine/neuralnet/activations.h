#pragma once

#include <Eigen/Core>

#include <cmath>
#include <string>

namespace MiniDNN {

// Activation policies: activate writes a = f(z); applyJacobian writes out = J(z)^T g, the
// gradient with respect to z of a loss whose gradient with respect to a is g. out may be z
// itself: every formula reads z before it writes out.

struct Identity {
  static std::string name() { return "Identity"; }
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) { a.noalias() = z; }
  static void applyJacobian(const Eigen::MatrixXf& /*z*/, const Eigen::MatrixXf& /*a*/,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    out = g;
  }
};

struct ReLU {
  static std::string name() { return "ReLU"; }
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) {
    a.array() = z.array().cwiseMax(0.0f);
  }
  static void applyJacobian(const Eigen::MatrixXf& /*z*/, const Eigen::MatrixXf& a,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    out.array() = (a.array() > 0.0f).select(g.array(), 0.0f);
  }
};

struct Sigmoid {
  static std::string name() { return "Sigmoid"; }
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) {
    a.array() = 1.0f / (1.0f + (-z.array()).exp());
  }
  static void applyJacobian(const Eigen::MatrixXf& /*z*/, const Eigen::MatrixXf& a,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    out.array() = a.array() * (1.0f - a.array()) * g.array();
  }
};

struct Tanh {
  static std::string name() { return "Tanh"; }
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) { a.array() = z.array().tanh(); }
  static void applyJacobian(const Eigen::MatrixXf& /*z*/, const Eigen::MatrixXf& a,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    out.array() = (1.0f - a.array().square()) * g.array();
  }
};

struct Softmax {
  static std::string name() { return "Softmax"; }
  // Per column, shifted by the column's maximum so exp cannot overflow; column by column so
  // that no temporary is allocated.
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) {
    for (Eigen::Index j = 0; j < z.cols(); ++j) {
      const float m = z.col(j).maxCoeff();
      a.col(j).array() = (z.col(j).array() - m).exp();
      a.col(j) /= a.col(j).sum();
    }
  }
  static void applyJacobian(const Eigen::MatrixXf& /*z*/, const Eigen::MatrixXf& a,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    const Eigen::RowVectorXf s = a.cwiseProduct(g).colwise().sum();
    out.array() = (g.rowwise() - s).array() * a.array();
  }
};

// a = z tanh(ln(1 + exp(z))), in a form that never takes exp of a large positive value.
struct Mish {
  static std::string name() { return "Mish"; }
  static float value(float z) {
    const float e = std::exp(-std::abs(z));
    const float q = (1.0f + e) * (1.0f + e);
    const float s = z >= 0.0f ? e * e : 1.0f;
    return z * (q - s) / (q + s);
  }
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) {
    a = z.unaryExpr([](float v) { return value(v); });
  }
  static void applyJacobian(const Eigen::MatrixXf& z, const Eigen::MatrixXf& a,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    out.resize(z.rows(), z.cols());
    for (Eigen::Index i = 0; i < z.size(); ++i) {
      const float zi = z.data()[i];
      const float ai = a.data()[i];
      const float t = zi != 0.0f ? ai / zi : 0.6f;
      out.data()[i] = (t + (zi - ai * t) / (1.0f + std::exp(-zi))) * g.data()[i];
    }
  }
};

}  // namespace MiniDNN
