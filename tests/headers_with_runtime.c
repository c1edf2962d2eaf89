/* SPDX-License-Identifier: MIT */
/* A program that embeds the runtime includes the runtime's header and the library's, in either
 * order: nothing may clash, and a string fetched by the library is the runtime's value pointer
 * as it stands. Compiling is the test; running only shows the program links. */
#include <julia.h>
#include <kiv_client.h>

#include <stdio.h>

typedef jl_value_t *(*fetch_string_fn)(const char *, const char *, int, int *);

int main(void) {
    /* The fetched string needs no cast to be a runtime value. */
    fetch_string_fn fetch = kiv_fetch_string;
    /* An array is read through the library's struct, a cast away from the runtime's. */
    kiv_jl_array_t *array = (kiv_jl_array_t *)(void *)0;
    jl_array_t *runtime_array = (jl_array_t *)(void *)array;
    return fetch != NULL && runtime_array == NULL ? 0 : 1;
}
