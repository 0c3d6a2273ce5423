// Every include below but the last breaks a rule of the layer check.
#include <app/cli.hpp>
#include <boost/asio/io_context.hpp>
#include <io/web.hpp>
#include "core/model.hpp"
#include "io/web.hpp"
#include "model.hpp"
