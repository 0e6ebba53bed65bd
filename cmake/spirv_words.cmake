# cmake -P script: writes the 32-bit words of a SPIR-V binary as C array
# initialiser lines ("0x07230203,"), so a source file can #include them.
#   -DINPUT=module.spv -DOUTPUT=module.inc
# With -DRENAME_MAIN_TO=name -DSPIRV_DIS=... -DSPIRV_AS=..., it instead
# writes INPUT again as OUTPUT (a .spv) with its "main" entry point renamed.
if(RENAME_MAIN_TO)
  execute_process(COMMAND ${SPIRV_DIS} --raw-id ${INPUT} OUTPUT_VARIABLE text
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "spirv-dis failed on ${INPUT}")
  endif()
  string(REPLACE "\"main\"" "\"${RENAME_MAIN_TO}\"" text "${text}")
  file(WRITE ${OUTPUT}.spvasm "${text}")
  execute_process(COMMAND ${SPIRV_AS} --target-env vulkan1.3 ${OUTPUT}.spvasm -o ${OUTPUT}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "spirv-as failed on ${OUTPUT}.spvasm")
  endif()
  return()
endif()

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR remainder "${digits} % 8")
if(digits EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${INPUT} is not a whole number of 32-bit words")
endif()
# Little-endian words: bytes b0 b1 b2 b3 make 0xb3b2b1b0.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1,\n" words "${hex}")
file(WRITE ${OUTPUT} "${words}")
