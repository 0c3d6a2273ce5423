// The compiled parts of Boost.JSON and Boost.URL for the Windows build, which has no Boost
// libraries of its own: only the Linux headers.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
