# write_generated(<file> <text>): writes text to file only when it differs, so that a
# regenerated but unchanged source does not rebuild what depends on it.
function(write_generated file text)
  file(WRITE ${file}.tmp "${text}")
  file(COPY_FILE ${file}.tmp ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.tmp)
endfunction()
