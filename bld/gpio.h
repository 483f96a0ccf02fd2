// GPIO pins (four banks of 32) and the board's pin defaults.
#pragma once
#include <stdint.h>

void gpio_init(void);
void gpio_config_hw(uint32_t pin);
void gpio_config_sw_in(uint32_t pin);
void gpio_config_sw_out(uint32_t pin);
void gpio_set(uint32_t pin);
void gpio_clr(uint32_t pin);
uint32_t gpio_get(uint32_t pin);
