#pragma once
// The part of the "Delete Data Directory?" dialog that both programs show when a
// local backend is removed: which of its data files to delete, and what could not be.

#include <cstddef>
#include <string>

#include "common/config_struct.h"
#include "common/data_file_removal.h"

namespace telmora {

// The data directory, the question and one check box per category of data files
// with the size the last scan found.
void show_delete_choices(const LocalBackendConfig& backend, DeleteChoices& choices);

// The warning after a removal that left `count` files behind; nothing when none.
void show_undeleted_files(std::size_t count);

// Why a removal deleted nothing (a job holds the prep folder); nothing when empty.
void show_removal_refusal(const std::string& refusal);

}  // namespace telmora
