// The one translation unit that holds Beast's compiled implementation.
#include <boost/beast/src.hpp>
