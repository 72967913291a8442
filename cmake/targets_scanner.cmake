# The extension filter lowers names with the full Unicode case mapping.
find_package(ICU 72 REQUIRED COMPONENTS uc)
target_link_libraries(brivola PUBLIC ICU::uc)
