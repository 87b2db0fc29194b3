#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/tracking_accuracy/tracking_methods.h"
#include "tools/tracking_accuracy/tracking_report.h"
#include "tools/tracking_accuracy/tracking_sequence.h"

namespace tracking_accuracy {

// One sequence to run: its camera path and the photographs of its target and background.
struct SequenceRun {
  SequenceSpec spec;
  std::filesystem::path targetPhoto;
  std::filesystem::path backgroundPhoto;
  std::string label;       // the sequence's name in the report
  unsigned noiseSeed = 0;  // frame i's sensor noise draws from noiseSeed + i
};

// Renders the sequence (through the H.264 round trip for phone video, with its wide strip of
// the target photograph written as a JPEG file into `workFolder` for the engine to read),
// runs every method on it (engine seeds 1 to `seeds`, one run of each baseline) and adds the
// scores to the report. `details` (may be null) gets every reported pose more than 5 px off.
// False with a reason when a photograph, the encode or a method cannot be used.
bool runSequence(const SequenceRun& run, const std::vector<std::unique_ptr<TrackingMethod>>& methods,
                 int seeds, bool engineOnly, const std::filesystem::path& workFolder,
                 TrackingReport& report, std::FILE* details, std::string& reason);

// The frames of a sequence as the methods see them and their truth; `target` gets the target
// image they show (the whole photograph, or the decoded JPEG of its wide strip for phone
// video) and `targetPath` the file that holds it.
bool makeFrames(const SequenceRun& run, const std::filesystem::path& workFolder,
                std::vector<velmar::Layer<unsigned char>>& frames, std::vector<FrameTruth>& truths,
                velmar::Layer<unsigned char>& target, std::filesystem::path& targetPath,
                std::string& reason);

}  // namespace tracking_accuracy
