# Writes a text file as Windows' Notepad expects it on any locale: CR LF, and UTF-8 with a byte order
# mark (but for XML files, which say their encoding themselves).
# cmake -DIN=source.txt -DOUT=target.txt -DVERSION=x.y.z [-DBOM=OFF] -P windows_text.cmake
# (@VERSION@ is replaced)
# A script's policies are those of this version: with the old ones, "@VERSION@" below would be read
# as a reference to VERSION, and the pattern would never be found.
cmake_minimum_required(VERSION 3.20)
file(READ "${IN}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
if(DEFINED BOM AND NOT BOM)
  file(WRITE "${OUT}" "${text}")
else()
  string(ASCII 239 187 191 bom)
  file(WRITE "${OUT}" "${bom}${text}")
endif()
