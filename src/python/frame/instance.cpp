// Instances: the borrow refusals and the creator's failure.
#include "python/frame/instance.hpp"

namespace twpy {

void refuse_unconstructed() { raise_type_error("No constructor defined"); }
void refuse_shared_borrow() { raise_runtime_error("Already mutably borrowed"); }
void refuse_exclusive_borrow() { raise_runtime_error("Already borrowed"); }

void creator_allocation_failed(const char* class_name) {
    PyErr_Clear();
    raise_engine_failure(std::string("failed to allocate an instance of ") + class_name);
}

}  // namespace twpy
