// The one translation unit that compiles Asio's and Beast's own functions.
// Every other file that includes them sees declarations only, which is what
// keeps the HTTP sources from compiling the same library code again and again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
