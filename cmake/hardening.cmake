# Debian's hardening flags, as dpkg-buildflags gives them with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack protector, fortified functions, format
# checks, read-only relocations with immediate binding; PIE is the compiler's default),
# and stack-clash and control-flow protection besides. Every build but the sanitizer and
# fuzzing ones; packaging/check-package.sh runs hardening-check on the packaged binary.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# glibc's fortified functions need the optimiser (without it, glibc warns, and warnings are
# errors here): every build type but Debug.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "AHU_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(-Wl,-z,relro -Wl,-z,now)
