# The update feed the hosted service serves under /updates/: a newer build of the application
# bundle (the project version with its patch + 1, the build number + 1), sealed as the bundle
# target seals the bundle, packed and signed with the build's update key by the simulated Mac's
# update tool, and its feed entry. Included by bundle/CMakeLists.txt, after the bundle target
# and its signing commands exist. It runs after the bundle target, and again only when the
# bundle's seal (a hash of all its contents) changed.
math(EXPR newer_patch "${PROJECT_VERSION_PATCH} + 1")
set(VESPRIN_NEWER_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${newer_patch}")
if(NOT VESPRIN_BUILD_NUMBER MATCHES "^(([0-9]+\\.)*)([0-9]+)$")
  message(FATAL_ERROR "VESPRIN_BUILD_NUMBER must be numbers joined by periods")
endif()
math(EXPR newer_last "${CMAKE_MATCH_3} + 1")
set(VESPRIN_NEWER_BUILD "${CMAKE_MATCH_1}${newer_last}")

set(VESPRIN_UPDATES_DIR "${MACSIM_ROOT}/usr/share/macsim/hosted-service/updates")
set(updates_dir "${VESPRIN_UPDATES_DIR}")
set(newer_dir "${CMAKE_CURRENT_BINARY_DIR}/update-feed/newer")
get_filename_component(app_name "${VESPRIN_APP_BUNDLE}" NAME)
get_filename_component(app_title "${VESPRIN_APP_BUNDLE}" NAME_WE)
set(newer_app "${newer_dir}/${app_name}")
set(seal_stamp "${CMAKE_CURRENT_BINARY_DIR}/update-feed/bundle-seal.stamp")

add_custom_target(vesprin_update_feed_seal
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
    "${VESPRIN_APP_BUNDLE}/Contents/_CodeSignature/CodeResources" "${seal_stamp}"
  BYPRODUCTS "${seal_stamp}"
  VERBATIM)
add_dependencies(vesprin_update_feed_seal bundle)

vesprin_app_signing_commands(newer_signing "${newer_app}")
add_custom_command(
  OUTPUT "${updates_dir}/appcast.json"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${newer_dir}" "${updates_dir}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${newer_dir}" "${updates_dir}"
  COMMAND cp -a "${VESPRIN_APP_BUNDLE}" "${newer_dir}/"
  COMMAND ${CMAKE_COMMAND} "-DINFO_PLIST=${newer_app}/Contents/Info.plist"
    -DVERSION=${VESPRIN_NEWER_VERSION} -DBUILD=${VESPRIN_NEWER_BUILD}
    -P "${CMAKE_CURRENT_LIST_DIR}/set-bundle-version.cmake"
  ${newer_signing}
  COMMAND $<TARGET_FILE:macsim_update_tool> archive --bundle "${newer_app}" --key "${MACSIM_UPDATE_KEY}"
    --feed "${updates_dir}/appcast.json" --minimum-system-version 13.0
    --release-notes "A newer build of ${app_title}, made by this build tree so that updates can be tried in the simulated Mac."
  DEPENDS "${seal_stamp}" macsim_update_tool macsim_codesign "${MACSIM_UPDATE_KEY}"
    "${CMAKE_CURRENT_LIST_DIR}/set-bundle-version.cmake"
  COMMENT "Update feed with ${app_title} ${VESPRIN_NEWER_VERSION} (${VESPRIN_NEWER_BUILD})"
  VERBATIM)
add_custom_target(vesprin_update_feed ALL DEPENDS "${updates_dir}/appcast.json")
add_dependencies(vesprin_update_feed vesprin_update_feed_seal macsim_update_key macsim_signing_key)
