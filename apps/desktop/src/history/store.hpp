#pragma once

// The history store: its errors, answer record, file rules and database handle.

#include "history/prepared_entry.hpp"
#include "history/store_answer.hpp"
#include "history/store_database.hpp"
#include "history/store_error.hpp"
#include "history/store_files.hpp"
