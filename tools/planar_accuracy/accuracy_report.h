#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "tools/planar_accuracy/accuracy_methods.h"

namespace planar_accuracy {

using Corners = std::array<std::array<double, 2>, 4>;

// Largest distance between corresponding corners.
double worstCornerError(const Corners& estimated, const Corners& truth);

// Median of the values (mean of the middle two for an even count); NaN when empty.
double median(std::vector<double> values);

// Collects the trials of one run and prints them as Markdown tables: per case and method the
// scenes found, the median and worst (over the trials) of the worst corner error of each found
// scene, and the median per-frame stage times; per method the set-up, the median target
// preparation and one pair (the set-up, the median target preparation and the median per-frame
// time over every scene, as one search of one target in one scene costs a fresh process). A
// negative case counts every found scene as a false positive. Rows keep the order in which
// cases and methods first appear.
class AccuracyReport {
 public:
  void addSetup(const std::string& method, double milliseconds);
  void addTarget(const std::string& method, double milliseconds);
  // truth is ignored for a negative case.
  void addTrial(const std::string& caseName, bool negative, const std::string& method,
                const Outcome& outcome, const Corners& truth);

  std::string table() const;
  // One line per case on the goals, from the table's numbers: our BRISK path's worst error no
  // more than 0.1 px above the best OpenCV pipeline's and every scene found below 2 px, our
  // frame path's below 3 px, no false positive of ours, and our BRISK path's median per-frame
  // time below OpenCV's BRISK pipeline's; then one line on one pair: our BRISK path's no slower
  // than OpenCV's BRISK pipeline's (where both have their set-up and target times). Empty
  // without the OpenCV BRISK pipeline.
  std::string goals() const;

 private:
  struct Cell {
    int trials = 0;
    int found = 0;
    std::vector<double> errors;  // worst corner error of each found positive scene
    std::vector<double> sceneFeatures, matching, estimation, perFrame;
  };
  struct CaseRows {
    std::string name;
    bool negative = false;
    std::vector<std::string> methods;
    std::map<std::string, Cell> cells;
  };

  std::vector<std::string> methods_;
  std::map<std::string, double> setup_;
  std::map<std::string, std::vector<double>> targets_;
  std::vector<CaseRows> cases_;

  CaseRows& rows(const std::string& caseName, bool negative);
  // Set-up + median target preparation + median per-frame time over every scene; NaN when a
  // part is missing.
  double pairMilliseconds(const std::string& method) const;
  void noteMethod(const std::string& method);
};

}  // namespace planar_accuracy
