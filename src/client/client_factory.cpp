/*
 * Creates client_impl objects tied to this factory, deletes them, and copies out the version text;
 * both assignment operators leave the factory unchanged.
 */
#include "client/client_impl.h"
#include "client/identification.h"

namespace zorv { namespace quib { namespace client {

iclient* client_factory::create_client() { return new client_impl(this); }

void client_factory::destroy_client(iclient* client) {
    // An iclient that is not a client_impl casts to null, which delete ignores.
    client_impl* target = dynamic_cast<client_impl*>(client);
    delete target;
}

void client_factory::get_version(char* buf, int len) { copy_version_text(buf, len); }

client_factory& client_factory::operator=(const client_factory&) { return *this; }

client_factory& client_factory::operator=(client_factory&&) { return *this; }

}}}
