# Fails unless README holds the whole text of every file in FILES, so the
# examples the README shows are the ones the tests build and run.
file(READ ${README} readme)
foreach(path IN LISTS FILES)
  file(READ ${path} text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${path} as it is")
  endif()
endforeach()
