// Every include below but core/model.hpp breaks a rule of the layer check.
#include <app/cli.hpp>
#include <boost/asio/io_context.hpp>
#include <io/web.hpp>
#include "core/model.hpp"
#include "io/web.hpp"
#include "model.hpp"
