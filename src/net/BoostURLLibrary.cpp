// Boost.URL has no compiled library in our Boost package; it is built header-only, here, once
// for the whole program. Other files include only its ordinary headers, never <src.hpp>.
#include <boost/url/src.hpp>
