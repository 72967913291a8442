# Script of the MSI build (cmake/targets_package.cmake), run in the build
# folder: wixl makes the MSI from the WiX source, then its Upgrade table is
# changed so that the range of versions that the MSI replaces includes its
# own version. Every build has a product code of its own, so without this a
# rebuild of the same version would install beside the installed one (two
# entries in Apps & features) instead of replacing it; wixl ignores WiX's
# AllowSameVersionUpgrades.
#   cmake -DWIXL=… -DMSIINFO=… -DMSIBUILD=… -DWXS=… -DVERSION=… -DPUBLISHER=…
#         -DEXE=… -DICON=… -DAPP_USER_MODEL_ID=… -DOUTPUT=… -P msi_build.cmake
# Its shortcuts then get the program's AppUserModelID, which wixl cannot
# give them (MsiShortcutProperty).
set(tmp ${OUTPUT}.tmp)
file(REMOVE ${tmp})

# Puts a table (msiinfo's export form) into the MSI being made.
function(import_table text what)
  file(WRITE ${tmp}.idt "${text}")
  execute_process(COMMAND ${MSIBUILD} ${tmp} -i ${tmp}.idt RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild could not add ${what}")
  endif()
  file(REMOVE ${tmp}.idt)
endfunction()
# wixl finds the files that the WiX source names only by paths relative to
# where it runs.
execute_process(
  COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D Publisher=${PUBLISHER} -D Exe=${EXE}
          -D Icon=${ICON} -o ${tmp} ${WXS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed")
endif()

execute_process(COMMAND ${MSIINFO} export ${tmp} Upgrade OUTPUT_VARIABLE table RESULT_VARIABLE rc)
# The row of the upgrade: …, Attributes, Remove, ActionProperty.
if(NOT rc EQUAL 0 OR NOT table MATCHES "\t([0-9]+)\t([^\t\r\n]*)\tWIX_UPGRADE_DETECTED")
  message(FATAL_ERROR "No upgrade row in the MSI's Upgrade table:\n${table}")
endif()
set(row "${CMAKE_MATCH_0}")
# 512: msidbUpgradeAttributesVersionMaxInclusive.
math(EXPR attributes "${CMAKE_MATCH_1} | 512")
string(REPLACE "${row}" "\t${attributes}\t${CMAKE_MATCH_2}\tWIX_UPGRADE_DETECTED" table "${table}")
import_table("${table}" "the changed Upgrade table")

# The same ID as the process's own, so that the shortcut that started the
# program and its notifications name one application.
set(aumid_table "MsiShortcutProperty\tShortcut_\tPropertyKey\tPropVariantValue\n")
string(APPEND aumid_table "s72\ts72\ts0\ts0\n")
string(APPEND aumid_table "MsiShortcutProperty\tMsiShortcutProperty\n")
foreach(shortcut AccesoMenu AccesoInicio)
  string(APPEND aumid_table "Aumid${shortcut}\t${shortcut}\tSystem.AppUserModel.ID\t${APP_USER_MODEL_ID}\n")
endforeach()
import_table("${aumid_table}" "the shortcuts' AppUserModelID")
file(RENAME ${tmp} ${OUTPUT})
