// Writing a file so that a reader never sees half of it: the bytes go to a temporary file
// beside it, which then takes the file's place in one rename.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrune {

// Writes `bytes` to `path` through a temporary file in the same folder. Throws OSError (with
// the path and the system's reason) when writing or renaming fails; the temporary file is
// removed then and `path` is left as it was. On Windows, a rename refused because a reader holds
// `path` open is tried again for up to two seconds.
// `what` names the file in the error ("terminal file": "cannot write terminal file PATH: ...").
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                          std::string_view what = {});

}  // namespace kestrune
