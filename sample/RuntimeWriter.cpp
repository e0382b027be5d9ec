// placeholder: replaced by the runtime writer library
