/* The public headers as the oldest C callers see them: built as C89 (and as strict C99) with
 * every warning an error, so that nothing newer (inline, // comments) slips in. */
#include <velkcom.h>
#include <velkcom_text.h>

int velk_headers_check(void);

int velk_headers_check(void) {
    char text[64];
    return velk_baud_rate(20) == 115200 && velk_link_state_name(LINK_READY)[0] == 'L' &&
           velk_com_errors_text(VELK_CE_FRAME, text, sizeof text) == text;
}
