# Warning flags shared by every target of the project.
add_library(kestrune_warnings INTERFACE)
if(MSVC)
  target_compile_options(kestrune_warnings INTERFACE /W4 /permissive-)
else()
  target_compile_options(kestrune_warnings INTERFACE -Wall -Wextra -Wpedantic)
endif()
