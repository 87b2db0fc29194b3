#pragma once

#include <string>

namespace velmar {

// Checks a zip archive's central directory against the file before the zip library walks
// it, since the library stops early on a damaged record and reports the entries it reached
// as the whole archive. The directory is sound when the file ends with a whole end record
// (and its comment), every record the end record counts is whole and carries its
// signature, the records end exactly where the end record says the directory ends, every
// entry's local header carries its signature and the same name as its record, and no two
// entries' data overlap (nor run into the directory). Returns why the directory is not
// sound, or an empty string. Reads only the end record, the directory and the local
// headers, so its work is bounded by the directory's size.
std::string zipDirectoryProblem(const std::string& path);

}  // namespace velmar
