#pragma once

// A Ceres manifold over a six-value block whose update is one of the engine's parameter
// updates (anything with `apply(x, step, out)` over six floats). The engine's residuals give
// their Jacobians by the step, so both Jacobians of the manifold are the identity.

#include <ceres/ceres.h>

#include <Eigen/Core>

template <class Update>
class CeresSixBlockManifold : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 6; }
  int TangentSize() const override { return 6; }
  bool Plus(const double* x, const double* delta, double* xPlusDelta) const override {
    float xf[6], df[6], out[6];
    for (int i = 0; i < 6; ++i) {
      xf[i] = static_cast<float>(x[i]);
      df[i] = static_cast<float>(delta[i]);
    }
    update_.apply(xf, df, out);
    for (int i = 0; i < 6; ++i) xPlusDelta[i] = out[i];
    return true;
  }
  bool PlusJacobian(const double*, double* jacobian) const override {
    Eigen::Map<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(jacobian).setIdentity();
    return true;
  }
  bool Minus(const double* y, const double* x, double* yMinusX) const override {
    for (int i = 0; i < 6; ++i) yMinusX[i] = y[i] - x[i];
    return true;
  }
  bool MinusJacobian(const double*, double* jacobian) const override {
    Eigen::Map<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(jacobian).setIdentity();
    return true;
  }

 private:
  Update update_;
};
