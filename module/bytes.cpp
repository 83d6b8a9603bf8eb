/*
 * Resizes a byte buffer, turning the exceptions for exhausted memory or excessive length into a
 * false result.
 */
#include "module/bytes.h"

#include <new>
#include <stdexcept>

namespace vorska {

bool try_resize(Bytes& bytes, std::size_t size)
{
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace vorska
