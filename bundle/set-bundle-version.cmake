# cmake -DINFO_PLIST=PLIST -DVERSION=X.Y.Z -DBUILD=N -P set-bundle-version.cmake
# Gives a bundle's Info.plist another CFBundleShortVersionString and CFBundleVersion.
file(READ "${INFO_PLIST}" plist)
foreach(pair "CFBundleShortVersionString;${VERSION}" "CFBundleVersion;${BUILD}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  set(pattern "(<key>${key}</key>[ \t\r\n]*<string>)[^<]*(</string>)")
  if(NOT plist MATCHES "${pattern}")
    message(FATAL_ERROR "${INFO_PLIST} has no ${key} string")
  endif()
  string(REGEX REPLACE "${pattern}" "\\1${value}\\2" plist "${plist}")
endforeach()
file(WRITE "${INFO_PLIST}" "${plist}")
