#include "engine/estimators/pose_layout.h"

#include <cstddef>

namespace velmar {
namespace {

constexpr std::size_t layoutIndex(int row, int column) {
  return static_cast<std::size_t>(4 * row + column);
}
constexpr std::size_t kTranslationIndex = 12;

}  // namespace

LayoutPose identityLayoutPose() {
  return LayoutPose{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

LayoutPose layoutPoseFromRotationTranslation(const std::array<float, 9>& rotation,
                                             const std::array<float, 3>& translation) {
  LayoutPose pose = identityLayoutPose();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      pose[layoutIndex(row, column)] = rotation[static_cast<std::size_t>(3 * row + column)];
    }
    pose[kTranslationIndex + static_cast<std::size_t>(row)] =
        translation[static_cast<std::size_t>(row)];
  }
  return pose;
}

void rotationTranslationFromLayoutPose(const LayoutPose& pose, std::array<float, 9>& rotation,
                                       std::array<float, 3>& translation) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation[static_cast<std::size_t>(3 * row + column)] =
          static_cast<float>(pose[layoutIndex(row, column)]);
    }
    translation[static_cast<std::size_t>(row)] =
        static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
}

RowMajorPose rowMajorFromLayoutPose(const LayoutPose& pose) {
  RowMajorPose matrix = RowMajorPose::Identity();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      matrix(row, column) = static_cast<float>(pose[layoutIndex(row, column)]);
    }
    matrix(row, 3) = static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
  return matrix;
}

LayoutPose layoutPoseFromRowMajor(const RowMajorPose& matrix) {
  LayoutPose pose = identityLayoutPose();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) pose[layoutIndex(row, column)] = matrix(row, column);
    pose[kTranslationIndex + static_cast<std::size_t>(row)] = matrix(row, 3);
  }
  return pose;
}

zentavio::sdk::Matrix4 matrix4FromLayoutPose(const LayoutPose& pose) {
  zentavio::sdk::Matrix4 matrix;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      matrix.at(row, column) = static_cast<float>(pose[layoutIndex(row, column)]);
    }
    matrix.at(row, 3) = static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
  return matrix;
}

LayoutPose layoutPoseFromMatrix4(const zentavio::sdk::Matrix4& matrix) {
  LayoutPose pose = identityLayoutPose();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      pose[layoutIndex(row, column)] = matrix.at(row, column);
    }
    pose[kTranslationIndex + static_cast<std::size_t>(row)] = matrix.at(row, 3);
  }
  return pose;
}

TooN::SE3<float> se3FromLayoutPose(const LayoutPose& pose) {
  TooN::Matrix<3, 3, float> rotation;
  TooN::Vector<3, float> translation;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation(row, column) = static_cast<float>(pose[layoutIndex(row, column)]);
    }
    translation[row] = static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
  return TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
}

LayoutPose layoutPoseFromSe3(const TooN::SE3<float>& pose) {
  LayoutPose layout = identityLayoutPose();
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column)
      layout[layoutIndex(row, column)] = rotation(row, column);
    layout[kTranslationIndex + static_cast<std::size_t>(row)] = pose.get_translation()[row];
  }
  return layout;
}

zentavio::sdk::Matrix4 se3ToMatrix4ColumnMajor(const TooN::SE3<float>& pose) {
  return matrix4FromLayoutPose(layoutPoseFromSe3(pose));
}

}  // namespace velmar
