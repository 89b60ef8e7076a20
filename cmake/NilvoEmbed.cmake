# nilvo_embed_bytes(<var> <symbol> <files...>): appends to <var> the C++ definitions of
# `alignas(8) const unsigned char <symbol>[]` holding the bytes of <files...> one after the other
# (and a NUL after them, not counted) and `const std::size_t <symbol>_size`. For the generators
# that compile data files into a program (run with cmake -P).
function(nilvo_embed_bytes var symbol)
  set(hex "")
  foreach(path ${ARGN})
    file(READ ${path} part HEX)
    string(APPEND hex "${part}")
  endforeach()
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 32 bytes per line keeps the generated file readable by editors (CMake's expressions have no
  # counted repetition: the pattern is written out 32 times).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  set(${var} "${${var}}alignas(8) const unsigned char ${symbol}[] = {\n${bytes}0x00};\nconst std::size_t ${symbol}_size = ${size};\n\n" PARENT_SCOPE)
endfunction()

# nilvo_write_if_changed(<path> <text>): writes <text> to <path> unless it holds that already, so
# that what is compiled from it is not compiled again.
function(nilvo_write_if_changed path text)
  file(WRITE ${path}.tmp "${text}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()
