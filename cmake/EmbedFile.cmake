# telmora_embed_file(TARGET SYMBOL FILE) compiles the bytes of FILE into TARGET as
#   extern "C" const unsigned char SYMBOL[];  extern "C" const unsigned long SYMBOL_size;
# The same file run with cmake -P writes that C source (INPUT, OUTPUT, SYMBOL).
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}"
    "/* Generated from ${INPUT}. */\n"
    "const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
    "const unsigned long ${SYMBOL}_size = ${size}UL;\n")
  return()
endif()

set(TELMORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
function(telmora_embed_file target symbol file)
  set(out ${TELMORA_GENERATED_DIR}/embedded/${symbol}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${TELMORA_EMBED_SCRIPT}
    DEPENDS ${file} ${TELMORA_EMBED_SCRIPT}
    COMMENT "embed ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
