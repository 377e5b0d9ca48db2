// The one translation unit that compiles Boost.Asio's TLS part and
// Boost.Beast (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION
// are set for the whole tree), so no other file pays for their
// implementation. Asio itself is compiled in lib/core (core/asio_impl.cpp),
// whose wake-ups use it.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
