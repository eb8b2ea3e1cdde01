-- Demo script framework module "shortcuts": records that it was loaded, in order.
table.insert(framework_loaded, "shortcuts")
return { name = "shortcuts" }
