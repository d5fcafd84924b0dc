# cmake -DIN=page.html -DOUT=page_html.cpp -P embed.cmake: the page as a string literal.
file(READ ${IN} content)
string(FIND "${content}" ")AHU_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's end marker")
endif()
file(WRITE ${OUT} "// Made from ops/page.html by ops/embed.cmake.\n"
                  "#include \"ops/page.h\"\n"
                  "namespace ahu::ops {\n"
                  "std::string_view StatusPage() {\n"
                  "  static constexpr std::string_view kPage = R\"AHU_PAGE(${content})AHU_PAGE\";\n"
                  "  return kPage;\n"
                  "}\n"
                  "}  // namespace ahu::ops\n")
