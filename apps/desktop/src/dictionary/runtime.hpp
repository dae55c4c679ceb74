#pragma once

// The dictionary library's runtime module: catalog, install pipeline, installed-pack scan and
// their one error type.

#include "dictionary/runtime/catalog.hpp"
#include "dictionary/runtime/error.hpp"
#include "dictionary/runtime/folder_lock.hpp"
#include "dictionary/runtime/install.hpp"
#include "dictionary/runtime/scan.hpp"
