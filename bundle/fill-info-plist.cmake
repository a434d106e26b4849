# cmake -DTEMPLATE=IN -DPUBLIC_KEY_FILE=PUB -DOUTPUT=PLIST -P fill-info-plist.cmake
# Writes PLIST from the configured IN with the build's update key filled in.
file(READ "${PUBLIC_KEY_FILE}" VESPRIN_UPDATE_PUBLIC_KEY)
string(STRIP "${VESPRIN_UPDATE_PUBLIC_KEY}" VESPRIN_UPDATE_PUBLIC_KEY)
if(NOT VESPRIN_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "${PUBLIC_KEY_FILE} holds no base64 public key")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
# Newer than its inputs even when the content stayed, so the step does not run again.
file(TOUCH_NOCREATE "${OUTPUT}")
