#pragma once

#include <string>

namespace velmar {

// The process-wide status lines that the statistics writers of trackers, mappers and
// initialisers replace whole. Each line is one string behind its own mutex: writers set it
// whole, readers get a copy; any thread. Both are empty at start.
void setMapStatusText(std::string text);
std::string mapStatusText();
void setTrackingStatusText(std::string text);
std::string trackingStatusText();

}  // namespace velmar
