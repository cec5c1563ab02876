# Writes the text file IN as a C++ string constant into OUT.
file(READ ${IN} _text)
file(WRITE ${OUT} "// generated from ${IN}\n#include <string_view>\nnamespace zq {\nextern const std::string_view kDefaultDevicesToml;\nconst std::string_view kDefaultDevicesToml = R\"zqtoml(${_text})zqtoml\";\n}\n")
