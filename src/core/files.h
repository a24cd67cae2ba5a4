// Writing a file so that a reader never sees half of it: the bytes go to a temporary file
// beside it, which then takes the file's place in one rename.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrune {

// Writes `bytes` to `path` through a temporary file in the same folder. Throws OSError (with
// the path and the system's reason) when writing or renaming fails; the temporary file is
// removed then and `path` is left as it was.
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrune
