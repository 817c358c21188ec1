# Read by CPack when it makes the package: the package's time stamps come
# from the Debian changelog's latest entry, unless SOURCE_DATE_EPOCH is set.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TOTIENT_CHANGELOG_EPOCH}")
endif()
