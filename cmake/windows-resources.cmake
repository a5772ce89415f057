# Version information and an application manifest for a Windows program:
# tide_windows_resources(target DESCRIPTION) compiles them into it. The
# description is what Explorer and Task Manager show for the program.
enable_language(RC)

function(tide_windows_resources target description)
  set(TIDE_RC_NAME ${target})
  set(TIDE_RC_DESCRIPTION "${description}")
  set(TIDE_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(TIDE_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(TIDE_RC_MANIFEST ${dir}/${TIDE_RC_NAME}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${TIDE_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/${TIDE_RC_NAME}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${TIDE_RC_NAME}.rc)
endfunction()
