// The one translation unit that compiles Boost.Asio
// (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole tree), so no other
// file pays for its implementation. Its TLS part and Boost.Beast are
// compiled in lib/net (net/asio_impl.cpp), the only library that uses them.
#include <boost/asio/impl/src.hpp>
