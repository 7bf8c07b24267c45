# Writes OUTPUT: the filter's fisheye.effect (EFFECT) with its "Draw" technique changed as VARIANT
# says, for the call-order tests of a technique libobs gives with no pass, with two, or not at all:
#   no-draw    without "Draw"
#   no-passes  "Draw" without a pass
#   two-pass   "Draw" with its pass twice
# cmake -DEFFECT=... -DVARIANT=... -DOUTPUT=... -P effect-variant.cmake
file(READ ${EFFECT} text)
string(REGEX MATCH "technique Draw\n{\n(\tpass\n\t{\n[^}]*\t}\n)}\n\n" draw "${text}")
if(NOT draw)
	message(FATAL_ERROR "${EFFECT}: no technique Draw of one pass")
endif()
set(pass "${CMAKE_MATCH_1}")
if(VARIANT STREQUAL "no-draw")
	set(changed "")
elseif(VARIANT STREQUAL "no-passes")
	set(changed "technique Draw\n{\n}\n\n")
elseif(VARIANT STREQUAL "two-pass")
	set(changed "technique Draw\n{\n${pass}\n${pass}}\n\n")
else()
	message(FATAL_ERROR "unknown variant ${VARIANT}")
endif()
string(REPLACE "${draw}" "${changed}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
