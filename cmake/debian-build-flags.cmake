# Debian's hardening flags, from dpkg-buildflags as a Debian package build
# takes them (hardening=+all: fortified functions, stack protector, full
# RELRO with bind-now, PIE), added to every target of the GCC build that the
# .deb is made from. The build type keeps choosing -O and -g, and the debug
# information its full source paths (no -ffile-prefix-map: a debugger finds
# the sources from any folder). The clang builds (fuzzing, sanitizers) check
# the code and are never packaged: they keep their own flags, as the
# sanitizers and _FORTIFY_SOURCE do not mix.
option(TIDE_DEBIAN_BUILD_FLAGS "Build with dpkg-buildflags' hardening flags (GCC, Linux)" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(TIDE_DEBIAN_BUILD_FLAGS AND DPKG_BUILDFLAGS AND NOT WIN32
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env
              "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
              "DEB_CXXFLAGS_MAINT_STRIP=-g -O2" ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
  endforeach()
endif()
