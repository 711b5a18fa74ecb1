# Turns a page of docs/ into the Markdown of a manual page, which pandoc
# then writes as roff:
#   cmake -DIN=docs/vwdctl.md -DOUT=vwdctl.1.md -DNAME=vwdctl
#         -DSUMMARY="..." -DSYNOPSIS="..." -P ManPage.cmake
# The page's own title gives way to NAME and SYNOPSIS sections; its "## "
# sections become the page's sections, its "### " their subsections; links
# to other pages of docs/ keep their text.
file(READ "${IN}" text)
string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
string(REGEX REPLACE "\n## " "\n# " text "${text}")
string(REGEX REPLACE "\n### " "\n## " text "${text}")
string(REGEX REPLACE "\n#### " "\n### " text "${text}")
string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\.md(#[^)\n]*)?\\)" "\\1" text "${text}")
file(WRITE "${OUT}" "# NAME\n\n${NAME} - ${SUMMARY}\n\n# SYNOPSIS\n\n${SYNOPSIS}\n\n# DESCRIPTION\n${text}")
