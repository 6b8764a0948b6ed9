# recfile_warnings(target): the project's warning set, errors when RECFILE_WERROR is on.
add_library(recfile_warnings INTERFACE)
target_compile_options(recfile_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<BOOL:${RECFILE_WERROR}>:-Werror>)

if(RECFILE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
