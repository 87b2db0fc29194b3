#pragma once

namespace zentavio::sdk {

// One length (`Unit<int>`); the subclass states its unit: `Unit<int>::Millimeter` carries the
// physical heights of image targets. Polymorphic so that a reference to a `Unit` keeps its
// unit; a new value is 0.
template <typename T>
class Unit {
 public:
  class Millimeter;

  Unit() = default;
  explicit Unit(T value) : value_(value) {}
  virtual ~Unit() = default;
  Unit(const Unit&) = default;
  Unit& operator=(const Unit&) = default;

  T getValue() const { return value_; }
  void setValue(T value) { value_ = value; }

 private:
  T value_{};
};

template <typename T>
class Unit<T>::Millimeter : public Unit<T> {
 public:
  Millimeter() = default;
  explicit Millimeter(T value) : Unit<T>(value) {}
};

}  // namespace zentavio::sdk
