#pragma once
// Everything JSON in one include: json::Value (json_value.h), json::parse and the Reader
// (json_reader.h), the writers (json_writer.h) and the record binder (json_record.h).
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/json_writer.h"
