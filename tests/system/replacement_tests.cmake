# Replacing an existing icon, checked where it matters: a power cut right after tarve
# returns, on XFS, ext4 and btrfs images on loop devices (powercut_test.py), ordinary
# users, owners, links and attributes (permissions_test.py), root's write compared
# with a plain write, races, concurrent runs and named pipes included
# (plain_write_test.py, one test per group so that they run side by side), and the
# file systems of Windows disks, remote folders and containers, mounted by FUSE
# drivers or as an overlay (file_systems_test.py, one test per file system and
# check). They need root and Linux; a check that cannot run where it is says why and
# exits 77.
set(powercut_file_systems xfs ext4 btrfs)
set(permissions_checks
  user_cases
  new_file_mode
  half_failed_write
  root_keeps_owner
  extended_attributes
  access_control_list
)
set(plain_write_groups
  protections
  special_paths
  races
  access_control_lists
  unusual_places
  memory
  inode_flags
  leftovers
  locks
  one_open
  concurrency_local
  concurrency_xfs
  concurrency_btrfs
  concurrency_tmpfs
)
set(fuse_file_systems ntfs exfat fat sshfs)
set(file_system_checks plain_write adds_at_once driver_killed)

# Debian's Python comes first, as another one may come first on PATH.
find_program(TARVE_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TARVE_SYSTEM_PYTHON)
  find_program(TARVE_SYSTEM_PYTHON NAMES python3)
endif()

# Where they cannot run at all, they are registered all the same and say why.
set(cannot_run "")
if(CMAKE_CROSSCOMPILING)
  set(cannot_run "they run the build host's tools on tarve, which is built for "
    "${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR} here")
elseif(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(cannot_run "they need Linux (loop devices, mount namespaces, setuid)")
elseif(NOT TARVE_SYSTEM_PYTHON)
  set(cannot_run "no Python 3 was found when the build was configured "
    "(Debian: python3, then run cmake again)")
endif()

# One test: `script` run on tarve with the options given (`--option value`...),
# named after the label and the values, under `label`.
function(add_replacement_test label script)
  set(name ${label})
  foreach(argument IN LISTS ARGN)
    if(NOT argument MATCHES "^--")
      string(APPEND name _${argument})
    endif()
  endforeach()
  if(cannot_run)
    tarve_add_skipped_test(${name} ${label} ${cannot_run})
    return()
  endif()
  add_test(NAME ${name}
           COMMAND "${TARVE_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/${script}"
                   --tarve $<TARGET_FILE:tarve> ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

foreach(file_system IN LISTS powercut_file_systems)
  add_replacement_test(powercut powercut_test.py --fs ${file_system})
endforeach()
foreach(check IN LISTS permissions_checks)
  add_replacement_test(permissions permissions_test.py --check ${check})
endforeach()
foreach(group IN LISTS plain_write_groups)
  add_replacement_test(plain_write plain_write_test.py --group ${group})
endforeach()
foreach(file_system IN LISTS fuse_file_systems)
  foreach(check IN LISTS file_system_checks)
    add_replacement_test(file_systems file_systems_test.py --fs ${file_system} --check ${check})
  endforeach()
endforeach()
# An overlay is the kernel's own: there is no driver to kill.
foreach(check plain_write adds_at_once)
  add_replacement_test(file_systems file_systems_test.py --fs overlay --check ${check})
endforeach()
