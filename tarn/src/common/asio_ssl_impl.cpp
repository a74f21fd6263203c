// The one translation unit that holds Asio's TLS implementation.
#include <boost/asio/ssl/impl/src.hpp>
