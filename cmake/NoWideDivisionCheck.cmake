# Fails when a per-packet function of a 32-bit ARM build reaches a 64-bit division: GCC turns
# each one into a call of a libgcc routine (__aeabi_uldivmod and kin), dozens of cycles a packet.
# Calls into the library's own functions are followed, so a helper the compiler kept out of
# line is checked too; calls through the PLT (libc) are not.
# Usage: cmake -DOBJDUMP=... -DNM=... -DLIBRARIES="a.so;b.so" -DFUNCTIONS="f;C::g" -P <this>
# FUNCTIONS are demangled names without their parameters; every overload and clone is checked.
# GCC's local alias of an exported function (NAME.localalias) is taken as NAME: the same code.

cmake_minimum_required(VERSION 3.20)

set(forbidden __aeabi_uldivmod __aeabi_ldivmod __udivdi3 __divdi3 __umoddi3 __moddi3
  __udivmoddi4 __divmoddi4)

foreach(var OBJDUMP NM LIBRARIES FUNCTIONS)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Reads the library's defined symbols: mangled names in `mangled`, demangled ones in the same
# order in `demangled` (-p keeps the symbol table's order in both listings).
function(read_symbols library)
  foreach(kind mangled demangled)
    set(flags -p --defined-only)
    if(kind STREQUAL "demangled")
      list(APPEND flags -C)
    endif()
    execute_process(COMMAND ${NM} ${flags} ${library}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} ${library} failed (${rc}): ${err}")
    endif()
    # CMake lists split on ';', which never occurs in a symbol; brackets would, so escape them.
    string(REPLACE "[" "<" out "${out}")
    string(REPLACE "]" ">" out "${out}")
    string(REGEX REPLACE "\n$" "" out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
    set(names "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
      list(APPEND names "${name}")
    endforeach()
    set(${kind} "${names}" PARENT_SCOPE)
  endforeach()
endfunction()

set(failures "")
foreach(library IN LISTS LIBRARIES)
  read_symbols(${library})
  list(LENGTH mangled count)
  list(LENGTH demangled count2)
  if(count EQUAL 0 OR NOT count EQUAL count2)
    message(FATAL_ERROR "${NM} gave ${count} mangled and ${count2} demangled symbols for ${library}")
  endif()
  math(EXPR last "${count} - 1")

  # The listed functions, each as a (mangled name, path from the listed function) pair.
  set(queue "")
  foreach(function IN LISTS FUNCTIONS)
    set(found FALSE)
    foreach(i RANGE ${last})
      list(GET demangled ${i} name)
      string(FIND "${name}" "${function}(" at)
      if(name STREQUAL function OR at EQUAL 0)
        list(GET mangled ${i} symbol)
        string(REGEX REPLACE "\\.localalias$" "" symbol "${symbol}")
        list(APPEND queue "${symbol}")
        set(path_${symbol} "${function}")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      # A renamed or removed function must be taken off the list, not silently pass.
      list(APPEND failures "${library}: no function ${function}")
    endif()
  endforeach()

  set(seen "")
  set(checked 0)
  while(queue)
    list(POP_FRONT queue symbol)
    if(symbol IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${symbol}")
    math(EXPR checked "${checked} + 1")
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn --disassemble=${symbol} ${library}
      RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${OBJDUMP} ${library} failed (${rc}): ${err}")
    endif()
    if(NOT listing MATCHES "<${symbol}>:")
      list(APPEND failures "${library}: ${OBJDUMP} shows no code for ${symbol}")
      continue()
    endif()
    # Branches to the start of a symbol (bl, blx, b.w as a tail call): "bl 52f4 <name@plt>".
    # Branches inside a function carry an offset ("<name+0x3e>") and are left out.
    string(REGEX MATCHALL "\n *[0-9a-f]+:\tb[a-z.]*\t[0-9a-f]+ <[^>+]+>" calls "${listing}")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE ".*<([^>@]+)(@[^>]*)?>$" "\\1" target "${call}")
      string(REGEX REPLACE "\\.localalias$" "" target "${target}")
      string(REGEX MATCH "@plt>$" through_plt "${call}")
      if(target IN_LIST forbidden)
        list(APPEND failures "${library}: ${path_${symbol}} calls ${target}")
      elseif(NOT through_plt AND NOT target IN_LIST seen AND target IN_LIST mangled)
        list(APPEND queue "${target}")
        if(NOT DEFINED path_${target})
          set(path_${target} "${path_${symbol}} -> ${target}")
        endif()
      endif()
    endforeach()
  endwhile()
  message(STATUS "${library}: ${checked} functions checked")
endforeach()

if(failures)
  list(REMOVE_DUPLICATES failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "64-bit division on the per-packet path:\n  ${failures}")
endif()
message(STATUS "no 64-bit division in: ${FUNCTIONS}")
