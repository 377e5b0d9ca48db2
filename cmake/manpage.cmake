# Writes a man page (section 1) from a program's --help text:
#   cmake -DPROGRAM=<path> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<v> -DOUT=<file> -P manpage.cmake
# The help text goes in as written (a no-fill block), so the page and --help
# never disagree. mirvak-dnsd prints its help on standard error with status
# 2; both streams are taken and any status is accepted.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(text "${out}${err}")
if(text STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help printed nothing (status ${status})")
endif()
# roff: a backslash is \e; a line starting with . or ' would be a request.
string(REPLACE "\\" "\\e" text "${text}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
string(TOUPPER "${NAME}" upper)
string(REPLACE "-" "\\-" name_roff "${NAME}")
file(WRITE ${OUT}.tmp
  ".TH ${upper} 1 \"\" \"mirvak ${VERSION}\" \"mirvak\"\n"
  ".SH NAME\n${name_roff} \\- ${SUMMARY}\n"
  ".SH DESCRIPTION\n.nf\n${text}\n.fi\n"
  ".SH SEE ALSO\n/usr/share/doc/quorvel/ (configuration.md, operations.md, quorvel.md)\n")
file(RENAME ${OUT}.tmp ${OUT})
