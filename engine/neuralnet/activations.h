#pragma once

#include <Eigen/Core>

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
  // Per column, shifted by the column's maximum so exp cannot overflow.
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) {
    a.array() = (z.rowwise() - z.colwise().maxCoeff()).array().exp();
    a.array().rowwise() /= a.array().colwise().sum();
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
  static void activate(const Eigen::MatrixXf& z, Eigen::MatrixXf& a) {
    const Eigen::ArrayXXf e = (-z.array().abs()).exp();
    const Eigen::ArrayXXf q = (1.0f + e).square();
    const Eigen::ArrayXXf s = (z.array() >= 0.0f).select(e.square(), 1.0f);
    a.array() = z.array() * (q - s) / (q + s);
  }
  static void applyJacobian(const Eigen::MatrixXf& z, const Eigen::MatrixXf& a,
                            const Eigen::MatrixXf& g, Eigen::MatrixXf& out) {
    const Eigen::ArrayXXf t = (z.array() != 0.0f).select(a.array() / z.array(), 0.6f);
    out.array() = (t + (z.array() - a.array() * t) / (1.0f + (-z.array()).exp())) * g.array();
  }
};

}  // namespace MiniDNN
