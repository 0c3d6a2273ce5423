// Every include below keeps the rules: a lower layer or its own, in either form, and others.
#include <string>
#include <boost/asio/io_context.hpp>
#include <core/model.hpp>
#include <log/logging.hpp>
#include "core/model.hpp"
#include "io/web.hpp"
