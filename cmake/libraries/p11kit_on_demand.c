/* The p11-kit functions the static GnuTLS calls, resolved from Debian's shared
 * object at their first call instead of at every start of the executable.
 * p11-kit ships no static archive, and mapping it (with libffi behind it)
 * costs every command a measurable share of its start-up, while only PKCS#11
 * tokens, which this program never asks GnuTLS for, ever reach it. Each
 * function forwards to the real one; when the library cannot be opened, it
 * answers as p11-kit does for "no module / no such object", which GnuTLS
 * already handles.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>

static void* p11_library;
static pthread_once_t p11_once = PTHREAD_ONCE_INIT;

static void p11_open(void) {
    p11_library = dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_LOCAL);
}

static void* p11_resolve(const char* name) {
    pthread_once(&p11_once, p11_open);
    return p11_library ? dlsym(p11_library, name) : NULL;
}

/* ISO C has no cast from an object pointer to a function pointer; copying
 * the bits is the form POSIX gives for dlsym's result. */
#define P11_RESOLVE(fn, name)                              \
    do {                                                   \
        void* symbol = p11_resolve(#name);                 \
        memcpy(&(fn), &symbol, sizeof(fn));                \
    } while (0)

#define P11_FORWARD(ret, name, params, args, failed)       \
    ret name params {                                      \
        typedef ret(*name##_fn) params;                    \
        name##_fn fn;                                      \
        P11_RESOLVE(fn, name);                             \
        if (!fn) return failed;                            \
        return fn args;                                    \
    }

#define P11_FORWARD_VOID(name, params, args)               \
    void name params {                                     \
        typedef void(*name##_fn) params;                   \
        name##_fn fn;                                      \
        P11_RESOLVE(fn, name);                             \
        if (fn) fn args;                                   \
    }

P11_FORWARD(char*, p11_kit_config_option, (CK_FUNCTION_LIST * module, const char* option), (module, option),
            NULL)
P11_FORWARD(const char*, p11_kit_message, (void), (), NULL)
P11_FORWARD(CK_RV, p11_kit_module_finalize, (CK_FUNCTION_LIST * module), (module), CKR_GENERAL_ERROR)
P11_FORWARD(int, p11_kit_module_get_flags, (CK_FUNCTION_LIST * module), (module), 0)
P11_FORWARD(char*, p11_kit_module_get_name, (CK_FUNCTION_LIST * module), (module), NULL)
P11_FORWARD(CK_FUNCTION_LIST*, p11_kit_module_load, (const char* module_path, int flags), (module_path, flags),
            NULL)
P11_FORWARD_VOID(p11_kit_module_release, (CK_FUNCTION_LIST * module), (module))
P11_FORWARD(CK_FUNCTION_LIST**, p11_kit_modules_load, (const char* reserved, int flags), (reserved, flags), NULL)

P11_FORWARD(P11KitPin*, p11_kit_pin_file_callback,
            (const char* pin_source, P11KitUri* pin_uri, const char* pin_description, P11KitPinFlags pin_flags,
             void* callback_data),
            (pin_source, pin_uri, pin_description, pin_flags, callback_data), NULL)
P11_FORWARD(size_t, p11_kit_pin_get_length, (P11KitPin * pin), (pin), 0)
P11_FORWARD(const unsigned char*, p11_kit_pin_get_value, (P11KitPin * pin, size_t* length), (pin, length), NULL)
P11_FORWARD(P11KitPin*, p11_kit_pin_new_for_string, (const char* value), (value), NULL)
P11_FORWARD(int, p11_kit_pin_register_callback,
            (const char* pin_source, p11_kit_pin_callback callback, void* callback_data,
             p11_kit_pin_destroy_func callback_destroy),
            (pin_source, callback, callback_data, callback_destroy), -1)
P11_FORWARD(P11KitPin*, p11_kit_pin_request,
            (const char* pin_source, P11KitUri* pin_uri, const char* pin_description, P11KitPinFlags pin_flags),
            (pin_source, pin_uri, pin_description, pin_flags), NULL)
P11_FORWARD_VOID(p11_kit_pin_unref, (P11KitPin * pin), (pin))
P11_FORWARD_VOID(p11_kit_pin_unregister_callback,
                 (const char* pin_source, p11_kit_pin_callback callback, void* callback_data),
                 (pin_source, callback, callback_data))

P11_FORWARD(char*, p11_kit_space_strdup, (const unsigned char* string, size_t max_length), (string, max_length),
            NULL)
P11_FORWARD(size_t, p11_kit_space_strlen, (const unsigned char* string, size_t max_length), (string, max_length),
            0)
P11_FORWARD(const char*, p11_kit_strerror, (CK_RV rv), (rv), "p11-kit is not available")

P11_FORWARD(int, p11_kit_uri_format, (P11KitUri * uri, P11KitUriType uri_type, char** string),
            (uri, uri_type, string), P11_KIT_URI_UNEXPECTED)
P11_FORWARD_VOID(p11_kit_uri_free, (P11KitUri * uri), (uri))
P11_FORWARD(CK_ATTRIBUTE_PTR, p11_kit_uri_get_attribute, (P11KitUri * uri, CK_ATTRIBUTE_TYPE attr_type),
            (uri, attr_type), NULL)
P11_FORWARD(CK_ATTRIBUTE_PTR, p11_kit_uri_get_attributes, (P11KitUri * uri, CK_ULONG * n_attrs),
            (uri, n_attrs), NULL)
P11_FORWARD(CK_INFO_PTR, p11_kit_uri_get_module_info, (P11KitUri * uri), (uri), NULL)
P11_FORWARD(const char*, p11_kit_uri_get_pin_source, (const P11KitUri* uri), (uri), NULL)
P11_FORWARD(const char*, p11_kit_uri_get_pin_value, (const P11KitUri* uri), (uri), NULL)
P11_FORWARD(CK_TOKEN_INFO_PTR, p11_kit_uri_get_token_info, (P11KitUri * uri), (uri), NULL)
P11_FORWARD(int, p11_kit_uri_match_module_info, (const P11KitUri* uri, const CK_INFO* info), (uri, info), 0)
P11_FORWARD(int, p11_kit_uri_match_token_info, (const P11KitUri* uri, const CK_TOKEN_INFO* token_info),
            (uri, token_info), 0)
P11_FORWARD(P11KitUri*, p11_kit_uri_new, (void), (), NULL)
P11_FORWARD(int, p11_kit_uri_parse, (const char* string, P11KitUriType uri_type, P11KitUri* uri),
            (string, uri_type, uri), P11_KIT_URI_UNEXPECTED)
P11_FORWARD(int, p11_kit_uri_set_attribute, (P11KitUri * uri, CK_ATTRIBUTE_PTR attr), (uri, attr),
            P11_KIT_URI_UNEXPECTED)
