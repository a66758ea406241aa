# The builds of the client. The libraries are compiled once; what sets one
# client executable apart from another (src/base/build_values.h: version,
# service, signing key, trial time) and the asset bundle packed for its
# service are two object libraries per build, linked into its executables:
#   product  the client of the real service (build/<preset>/solvane)
#   dev      the same client against the loopback stand-in in tools/, trusting
#            a development key made in the build tree (build/release/dev/)
#   next     the dev client built as the next version: the release the
#            stand-in offers, so that the update loop can be run end to end
#   rotated, rotated_next
#            the dev client as the next version and the one after, trusting
#            a second development key: the run that moves the clients to a
#            new update key

# solvane_build_values(<build> VERSION <x.y.z> SCHEME <scheme> HOST <host[:port]>
#                      PUBKEY <base64> TRIAL_SECONDS <n> GRACE_SECONDS <n>
#                      MAX_PACKAGE_MIB <n> MIN_BYTES_PER_SECOND <n> RATE_WINDOW_SECONDS <n> ASSETS <bundle>)
# makes the object library solvane_values_<build>; <bundle> names the asset
# bundle (solvane_asset_bundle) that its executables carry.
function(solvane_build_values build)
  cmake_parse_arguments(ARG ""
    "VERSION;SCHEME;HOST;PUBKEY;TRIAL_SECONDS;GRACE_SECONDS;MAX_PACKAGE_MIB;MIN_BYTES_PER_SECOND;RATE_WINDOW_SECONDS;ASSETS"
    "" ${ARGN})
  string(REPLACE "." ";" parts ${ARG_VERSION})
  list(GET parts 0 VARIANT_VERSION_MAJOR)
  list(GET parts 1 VARIANT_VERSION_MINOR)
  list(GET parts 2 VARIANT_VERSION_PATCH)
  set(VARIANT_NAME ${build})
  set(VARIANT_VERSION ${ARG_VERSION})
  set(VARIANT_SCHEME ${ARG_SCHEME})
  set(VARIANT_HOST ${ARG_HOST})
  set(VARIANT_PUBKEY ${ARG_PUBKEY})
  set(VARIANT_TRIAL_SECONDS ${ARG_TRIAL_SECONDS})
  set(VARIANT_GRACE_SECONDS ${ARG_GRACE_SECONDS})
  set(VARIANT_MAX_PACKAGE_MIB ${ARG_MAX_PACKAGE_MIB})
  set(VARIANT_MIN_BYTES_PER_SECOND ${ARG_MIN_BYTES_PER_SECOND})
  set(VARIANT_RATE_WINDOW_SECONDS ${ARG_RATE_WINDOW_SECONDS})
  set(source ${PROJECT_BINARY_DIR}/generated/build_values_${build}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/base/build_values.cpp.in ${source} @ONLY)
  add_library(solvane_values_${build} OBJECT ${source})
  target_link_libraries(solvane_values_${build} PUBLIC solvane_base)
  target_compile_options(solvane_values_${build} PRIVATE ${SOLVANE_WARNINGS})
  set_property(GLOBAL PROPERTY SOLVANE_ASSETS_OF_${build} ${ARG_ASSETS})
endfunction()

# solvane_link_build(<target> <build>): <target> is an executable of that
# build (its values and its asset bundle).
function(solvane_link_build target build)
  get_property(assets GLOBAL PROPERTY SOLVANE_ASSETS_OF_${build})
  target_link_libraries(${target} PRIVATE solvane_values_${build} solvane_assets_${assets})
endfunction()
